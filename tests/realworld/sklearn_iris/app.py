# A classifier trained on the iris data set that ships with scikit-learn:
# a pipeline with scaling, cross-validation, a grid search, a few models,
# metrics, and the model saved and loaded with joblib.
import joblib
import numpy as np
from sklearn.cluster import KMeans
from sklearn.datasets import load_iris, make_classification
from sklearn.decomposition import PCA
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, confusion_matrix
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier, export_text

iris = load_iris()
print(iris.data.shape, list(iris.target_names), iris.DESCR.splitlines()[0])
X_train, X_test, y_train, y_test = train_test_split(iris.data, iris.target, test_size=0.3,
                                                    random_state=0, stratify=iris.target)
model = make_pipeline(StandardScaler(), LogisticRegression(max_iter=500))
model.fit(X_train, y_train)
pred = model.predict(X_test)
print('accuracy %.3f' % accuracy_score(y_test, pred))
print(confusion_matrix(y_test, pred))
print('cv', np.round(cross_val_score(model, iris.data, iris.target, cv=5), 3))
grid = GridSearchCV(DecisionTreeClassifier(random_state=0), {'max_depth': [1, 2, 3]}, cv=3)
grid.fit(iris.data, iris.target)
print('best', grid.best_params_)
print(export_text(grid.best_estimator_, feature_names=list(iris.feature_names)))
forest = RandomForestClassifier(n_estimators=20, random_state=0).fit(X_train, y_train)
print('forest %.3f' % forest.score(X_test, y_test))
print('pca', np.round(PCA(n_components=2).fit(iris.data).explained_variance_ratio_, 3))
km = KMeans(n_clusters=3, n_init=10, random_state=0).fit(iris.data)
print('clusters', sorted(np.bincount(km.labels_)))
Xs, ys = make_classification(n_samples=50, n_features=4, random_state=1)
print('synthetic', Xs.shape, int(ys.sum()))
joblib.dump(model, 'model.joblib')
print('reloaded', (joblib.load('model.joblib').predict(X_test) == pred).all())
