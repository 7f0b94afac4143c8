# A PyQt5 form on a real X display (Xvfb): widgets laid out, signals and
# slots, a timer driving the event loop, a model-backed list and the
# window rendered to a PNG, then the application quits by itself.
import sys

from PyQt5.QtCore import QStringListModel, Qt, QTimer
from PyQt5.QtGui import QImage, QPainter
from PyQt5.QtWidgets import (QApplication, QFormLayout, QLabel, QLineEdit, QListView,
                             QPushButton, QSpinBox, QVBoxLayout, QWidget)

app = QApplication(sys.argv[:1] + ['-platform', 'xcb'])
window = QWidget()
window.setWindowTitle('Order')
form = QFormLayout()
name = QLineEdit('Widget')
qty = QSpinBox()
qty.setRange(1, 10)
form.addRow('Name', name)
form.addRow('Quantity', qty)
status = QLabel('ready')
button = QPushButton('Add')
model = QStringListModel()
view = QListView()
view.setModel(model)
layout = QVBoxLayout(window)
layout.addLayout(form)
layout.addWidget(button)
layout.addWidget(view)
layout.addWidget(status)


def add():
    model.setStringList(model.stringList() + ['%d x %s' % (qty.value(), name.text())])
    status.setText('%d items' % model.rowCount())


button.clicked.connect(add)
window.resize(240, 200)
window.show()


def drive():
    qty.setValue(3)
    button.click()
    name.setText('Gadget')
    button.click()
    print(model.stringList(), status.text())
    print('platform', app.platformName(), 'visible', window.isVisible(),
          'title', window.windowTitle())
    image = QImage(window.size(), QImage.Format_ARGB32)
    image.fill(Qt.white)
    painter = QPainter(image)
    window.render(painter)
    painter.end()
    print('saved', image.save('window.png'), image.width(), image.height())
    app.quit()


QTimer.singleShot(100, drive)
print('exit', app.exec_())
